# `cmake --install`: the command in bin/, its own libraries and the driver in a folder of
# their own under the library folder (lib/.../corvex/), the driver's resources in
# share/corvex/, the man page, the bash completion and the documentation. Every part finds
# the next relative to itself ($ORIGIN, and the folders in host/driver.cpp), so an
# installed tree works wherever it is moved.
install(TARGETS corvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set_target_properties(corvex PROPERTIES INSTALL_RPATH "$ORIGIN/${CORVEX_BIN_TO_PRIVATE_LIBDIR}")
install(TARGETS corvexsim corvexmachine corvex32 LIBRARY DESTINATION ${CORVEX_INSTALL_PRIVATE_LIBDIR})
set_target_properties(corvexsim corvexmachine corvex32 PROPERTIES INSTALL_RPATH "$ORIGIN")
install(FILES ${CORVEX_RESOURCE_IMAGE} DESTINATION ${CORVEX_INSTALL_DATADIR})

# corvex(1), from its scdoc source.
find_program(SCDOC scdoc)
set(CORVEX_MAN_SOURCE ${PROJECT_SOURCE_DIR}/cli/corvex.1.scd CACHE INTERNAL "")
if(SCDOC)
  set(man ${PROJECT_BINARY_DIR}/corvex.1)
  add_custom_command(OUTPUT ${man} ${man}.gz
    COMMAND ${SCDOC} < ${CORVEX_MAN_SOURCE} > ${man}
    COMMAND gzip -9nkf ${man}
    DEPENDS ${CORVEX_MAN_SOURCE} VERBATIM)
  add_custom_target(corvex_man ALL DEPENDS ${man} ${man}.gz)
  install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "scdoc was not found: corvex(1) is not built (Debian's scdoc, in .ci/packages)")
endif()

# Where bash-completion looks for a command's completion when it is first asked for.
install(FILES ${PROJECT_SOURCE_DIR}/cli/corvex.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME corvex)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES resources/fmpatches.NOTICE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES tools/adlibbank/NOTICE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME adlib.bnk.NOTICE)

# ---- The Debian package (./dev.sh deb): CPack's DEB generator over the same install rules --
# The documentation a Debian package carries: the copyright file and the changelog.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/packaging/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(corvex_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Corvex developers <corvex@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NT audio driver of the Corvex sound chips, on a simulated machine")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The corvex command runs the user-mode half of an NT 4.0 audio driver for
the Corvex family of ISA sound chips on a simulated machine with an emulated
FM chip: it renders MIDI files through the driver into WAV files, plays and
records through its wave devices, shows and sets its mixer, configures the
card in the terminal and plays live on JACK, PulseAudio or ALSA as a software
synthesizer.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
include(CPack)
