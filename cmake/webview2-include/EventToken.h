// WebView2.h includes "EventToken.h", the Windows SDK's name for the header; mingw-w64 ships
// the same declarations as <eventtoken.h>.
#pragma once
#include <eventtoken.h>
