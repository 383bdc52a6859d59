// The name of this machine, as the mail client greets with and the built-in
// sender address uses.
#pragma once

#include <string>

// The local host name with blanks and control characters left out (it goes
// into command lines and addresses); "localhost" when it has none.
std::string localHostName();
