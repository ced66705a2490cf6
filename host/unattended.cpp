// The driver's own install and configure flows, run unattended on the machine it is
// loaded into: what the default machine and the tests set themselves up with.

#include <string>

#include "host/host.h"
#include "platform/sim/sim.h"
#include "platform/sim/ui_agent.h"

namespace host {

bool InstallAndConfigureUnattended(Driver& driver, std::string* error) {
    sim::SetMessageBoxAgent(nullptr);  // unattended: each box takes its default button
    sim::SetPropertySheetAgent(nullptr);
    sim::SetDialogAgent([](sim::DialogSession& d) {
        if (d.TemplateId() == kConfigDialog && d.Control(IDOK).enabled && !d.Ended()) {
            d.Click(IDOK);
        }
        if (!d.Ended()) d.Close();
    });
    bool ok = false;
    if (driver.Send(DRV_INSTALL) == DRVCNF_CANCEL) {
        *error = "the driver cannot be installed: the service manager cannot be reached";
    } else if (driver.Send(DRV_QUERYCONFIGURE) == 0) {
        *error = "the driver cannot be configured";
    } else if (driver.Send(DRV_CONFIGURE) == DRVCNF_CANCEL) {
        *error = "the driver's configuration did not complete (is there a card?)";
    } else {
        ok = true;
    }
    sim::SetDialogAgent(nullptr);
    return ok;
}

}  // namespace host
