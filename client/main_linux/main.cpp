// zelkor on Linux.
#include "main_linux/shell.h"

int main(int argc, char** argv) {
    return zk::shell::clientMain(std::vector<std::string>(argv + 1, argv + argc));
}
