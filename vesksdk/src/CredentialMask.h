#pragma once

// Log lines never carry credentials: the text a line is about to show (a URL,
// a request body, a trace line) with the value of every security key in a
// query ("securityKey=...") and of every "password" and "passwd" JSON text
// replaced by "***". The rest of the text stays as it was. Pure; any thread.

#include <string>

namespace VeskSDK {

std::string maskCredentials(std::string text);

}  // namespace VeskSDK
