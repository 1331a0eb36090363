// Runs for as many seconds as its one argument says: a real program for the Windows tests to
// start from an application's folder.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    Sleep(static_cast<DWORD>(std::atoi(argv[1])) * 1000);
    return 0;
}
