// vimumngdaemon: the user-management daemon. Takes no arguments.
#include "daemon/startup.h"

int main() { return daemon_main(); }
