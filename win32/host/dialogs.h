// `corvexhost dialogs PREFIX`: the driver's configuration dialog and its About box on the
// real window system, walked control by control and photographed.
#pragma once

#include <windows.h>

// Asks the driver to configure itself (DRV_QUERYCONFIGURE, then DRV_CONFIGURE with no owner
// window, as the control panel does) and acts as the person in front of the dialogs it
// opens: each dialog's controls are printed when it has been drawn and its picture is saved
// as PREFIX-<dialog>.png; the About button of the configuration dialog is pressed, the About
// box closed with its OK button, then the configuration dialog with Cancel. A message box
// that appears on the way is printed and answered with its default button. Returns 0 when
// both dialogs were seen, walked and saved and the configuration answered DRVCNF_CANCEL.
int ShowDialogs(HDRVR driver, const char* prefix);
