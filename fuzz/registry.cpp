// Registry files of a state folder (.reg text, as the corvex command keeps the machine's
// registry between runs): any text either loads or is refused with a reason, leaving the
// registry as it was; and what loads saves to text that loads to the same registry, which
// saves to the same text again.
#include <string>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::RegistryClear();
    const std::string empty = sim::RegistryExport();
    std::string error;
    if (!sim::RegistryImport(text, &error)) {
        FUZZ_CHECK(!error.empty(), "a refused file says why");
        FUZZ_CHECK(sim::RegistryExport() == empty, "a refused file changed the registry: %s",
                   sim::RegistryExport().c_str());
        return 0;
    }
    const std::string saved = sim::RegistryExport();
    sim::RegistryClear();
    FUZZ_CHECK(sim::RegistryImport(saved, &error), "the saved registry does not load: %s\n%s",
               error.c_str(), saved.c_str());
    const std::string again = sim::RegistryExport();
    FUZZ_CHECK(again == saved, "the registry changed on its way through its file:\n%s\n---\n%s",
               saved.c_str(), again.c_str());
    FUZZ_CHECK(sim::RegistryOpenKeys() == 0, "%zu keys left open", sim::RegistryOpenKeys());
    return 0;
}
