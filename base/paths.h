// The fixed paths of the system. The daemon reads no configuration, so
// every file it touches is named here, in one place.
#pragma once

inline constexpr int PATH_BUFFER_SIZE = 4096;  // every path buffer

// The run directory: request socket, lock files, pid list, wake-up sockets.
inline constexpr const char RUN_DIR[] = "/var/run/vimuserver";
inline constexpr const char SOCKET_PATH[] = "/var/run/vimuserver/vimuusermanagedaemon";
inline constexpr const char START_LOCK_PATH[] = "/var/run/vimuserver/pvimumngdaemonx.dat";
inline constexpr const char RUN_LOCK_PATH[] = "/var/run/vimuserver/cvimumngdaemonx.dat";
inline constexpr const char PROC_LIST_PATH[] = "/var/run/vimuserver/vimulibprocs.dat";
inline constexpr const char WAIT_SOCKET_FORMAT[] = "/var/run/vimuserver/vimumsgqueuewait_%08lx";

// The user database and the user directories.
inline constexpr const char SYSTEM_DIR[] = "/var/opt/vimuzo/system/";
inline constexpr const char USERINFO_FILE[] = "/var/opt/vimuzo/system/vimuuserinfo.dat";
inline constexpr const char PATHINFO_FILE[] = "/var/opt/vimuzo/system/vimuuserpathinfo.dat";
inline constexpr const char USERS_DIR[] = "/var/opt/vimuzo/users/";

// The installation's shared files.
inline constexpr const char SHARE_DIR[] = "/opt/vimuzo/share/";
inline constexpr const char ORIGINAL_DIR[] = "/opt/vimuzo/share/original/";
inline constexpr const char SYSTEMDIC_DIR[] = "/opt/vimuzo/share/systemdic/";
inline constexpr const char LIB_SERVER_DIR[] = "/opt/vimuzo/lib/server/";
