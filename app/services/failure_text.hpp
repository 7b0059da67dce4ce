// A failure's text as the user sees it, in the tray, the event list, the
// dialogs and the wizard: a MervaException as "MervaException(404): …", a
// NodeSetupException or GatewayException by its message, a backup cipher
// failure as "Exception: …", any other by what it says.
#pragma once

#include <QString>
#include <exception>

namespace merva::app {

QString failureText(std::exception_ptr failure);

}  // namespace merva::app
