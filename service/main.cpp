// ombrel-backend: the local HTTP service of Kestrane Ombrel.
//
// Takes no arguments; reads OMBREL_DB_PATH, OMBREL_STATIC_DIR and
// OMBREL_PARENT_PID from the environment and serves on 127.0.0.1:8000.

#include "service/startup.h"

int main() { return ombrel::service::run_service(8000); }
