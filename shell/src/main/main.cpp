// Entry of the desktop program `ombrel_search`: no arguments, one window.

#include "shell/src/shell_app.h"

int main() { return ombrel::shell::run_shell(); }
