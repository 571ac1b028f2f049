// The connection to an ECU's bridge, as the window's connect button and the command line's ignition
// commands open it: the bridge of the interface asked for (or the only one), its pins set to the system's
// idle levels, and the outcome written to the log. Its end is logged by whoever closes it
// (report_text::disconnected_line), the window holding it shared with its jobs.
#pragma once

#include <memory>
#include <string>

#include "flasher_core/callbacks.h"
#include "flasher_core/mcp2221_control.h"
#include "flasher_core/platform.h"
#include "flasher_core/systems.h"

namespace flasher_core::connection_job {

struct ConnectRequest {
    const systems::SystemProfile &profile;
    // The interface whose bridge is wanted; empty: the only ECU plugged in.
    std::string port_device;
    const Platform &platform;
};

// The open connection, after "Connexion établie avec le calculateur."; on failure, "Échec de connexion :
// <cause>" is logged and the failure thrown as it came (BridgeNotIdentified when nothing was opened).
std::unique_ptr<mcp2221_control::Mcp2221GpioController> connect(const ConnectRequest &request, const LogFn &log);

} // namespace flasher_core::connection_job
