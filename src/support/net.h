// Where a credential may be sent: the URL rule shared by every module that talks
// to a web service with a key or token.
#pragma once

#include "support/py.h"

namespace velora {

/// True when a key or token may be sent to `url`: https with a host, or plain http
/// to the loopback interface only (localhost, 127.0.0.0/8, ::1). Anything else,
/// including a value that is not a str, is false.
bool is_secure_url(nb::handle url);

}  // namespace velora
