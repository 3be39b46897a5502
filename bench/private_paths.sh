# Sourced inside a private mount namespace (unshare --mount): gives the
# daemon its fixed paths there, touching nothing of the host's.

# tmpfs on /run (and /var/run) and /opt with the tree's sample shared files.
#
#   private_run_and_share REPO
private_run_and_share() {
  local repo="$1"
  mount -t tmpfs -o mode=0755 tmpfs /run
  [ "$(readlink -f /var/run)" = /run ] || mount -t tmpfs -o mode=0755 tmpfs /var/run
  mount -t tmpfs -o mode=0755 tmpfs /opt
  mkdir -p /opt/vimuzo/share/original /opt/vimuzo/share/systemdic
  cp "$repo"/dist/share/original/* /opt/vimuzo/share/original/
  cp "$repo"/dist/share/systemdic/* /opt/vimuzo/share/systemdic/
}

# As private_run_and_share, and /var/opt bound to an emptied scratch
# directory on disk, so that syncs reach a real disk.
#
#   private_paths REPO SCRATCH_DIR
private_paths() {
  local repo="$1" scratch="$2"
  private_run_and_share "$repo"
  rm -rf "$scratch" && mkdir -p "$scratch/vimuzo/system"
  mount --bind "$scratch" /var/opt
}
