#pragma once
// The user-interface language, settled once at start to "fa" or "en".
#include <string>

namespace app {

class settingsStore;

// Settles the setting "lang": an installer's hand-over value "fa" or "en"
// wins, then a stored "fa" or "en", then the desktop's language and the time
// zone. The choice is stored (and the file written) unless it was already stored.
void resolveLang(settingsStore& store);

// The installer's hand-over value, unchanged, or empty; it is consumed: the
// file setLang in the data folder is deleted once read.
std::string takeInstallerLang();

// True when the desktop session's user-interface language is Persian: the
// first non-empty of LC_ALL, LC_MESSAGES and LANG begins with "fa".
bool windowsUIPersian();

}  // namespace app
