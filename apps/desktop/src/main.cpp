#include <cstdio>

// Until the window and the application core exist, the program only says
// what it is.
int main() {
    std::printf("Vellicast %s, a remote-access client for VNC and RDP hosts.\n"
                "The desktop window is not built yet; the libraries and their tests are.\n",
                VELLICAST_VERSION);
    return 0;
}
