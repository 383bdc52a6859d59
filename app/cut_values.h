// Values the INI reader cut at its limit of 2047 characters: the cut stays,
// as documented, but is said, and a cut recipient list mails whole
// addresses only.
#pragma once

#include "app/settings.h"

// A warning for each value that was cut, naming its section and key, never
// the value (it may be a password). When [mail] to was cut, the recipient
// the cut fell inside is dropped from settings.mail.to, and the warning
// names every recipient left out.
void noteCutValues(const TIniFile& ini, Settings& settings);
