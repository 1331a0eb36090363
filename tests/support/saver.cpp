// A program that saves its progress when told to: once the file named by its first argument
// exists, it writes its third argument into the file named by its second, then runs on until
// it is ended (ten minutes at most). Relative names are taken from its working folder, as a
// game's saves are. The staged-install tests run it from an application's folder.
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
static void shortPause() { Sleep(20); }
#else
#include <unistd.h>
static void shortPause() { usleep(20 * 1000); }
#endif

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    constexpr int kTenMinutes = 10 * 60 * 50;
    for (int i = 0; i < kTenMinutes; ++i) {
        if (std::FILE* go = std::fopen(argv[1], "rb")) {
            std::fclose(go);
            std::FILE* save = std::fopen(argv[2], "wb");
            if (save == nullptr) return 1;
            const bool written = std::fputs(argv[3], save) >= 0;
            if (std::fclose(save) != 0 || !written) return 1;
            for (int j = 0; j < kTenMinutes; ++j) shortPause();
            return 0;
        }
        shortPause();
    }
    return 0;
}
