#!/bin/sh
# The version of the tree this script lies in, printed on one line:
#   - at a release (its tag vX.Y.Z on the commit checked out): X.Y.Z;
#   - in any other git tree: one after the last release, naming the commit,
#     X.Y.Z+gitYYYYMMDD.hhmmss.HASH, where X.Y.Z is the newest entry of
#     debian/changelog and the date is the commit's, in UTC: two commits
#     sort in commit order (as dpkg and pkg-config compare versions), even
#     on one day, and every build of one commit gets the same version;
#   - in a tree without git (a tarball): what its .tarball-version says,
#     else the newest entry of debian/changelog.
#
#   version.sh [--stamp DIR]
#
# --stamp DIR gives a copy of the tree without git (DIR) the version of
# this one: DIR/.tarball-version, and, when the version is not a release,
# an entry for the snapshot on top of DIR/debian/changelog, so that the
# package built from DIR has the same version as the programs in it.
set -eu
tree=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "version.sh: $*" >&2
  exit 1
}

# The newest version in a changelog, empty when there is none.
changelog_version() {
  [ -f "$1" ] || return 0
  sed -n '1s/^[a-z0-9][a-z0-9.+-]* (\([^)]*\)).*/\1/p' "$1"
}

release=$(changelog_version "$tree/debian/changelog")
if git -C "$tree" rev-parse --is-inside-work-tree >/dev/null 2>&1 &&
   [ "$(git -C "$tree" rev-parse --show-toplevel)" = "$(cd "$tree" && pwd -P)" ]; then
  [ -n "$release" ] || fail "debian/changelog names no version"
  commit=$(git -C "$tree" rev-parse --short=7 HEAD)
  if git -C "$tree" tag --points-at HEAD | grep -qx "v$release"; then
    version=$release
    stamp_date=""
  else
    seconds=$(git -C "$tree" log -1 --format=%ct HEAD)
    version="$release+git$(TZ=UTC0 date -d "@$seconds" +%Y%m%d.%H%M%S).$commit"
    stamp_date=$(TZ=UTC0 LC_ALL=C date -R -d "@$seconds")
  fi
elif [ -s "$tree/.tarball-version" ]; then
  version=$(head -n 1 "$tree/.tarball-version")
  stamp_date=""
else
  [ -n "$release" ] || fail "no git, no .tarball-version and no debian/changelog in $tree: the version is unknown"
  version=$release
  stamp_date=""
fi
# A version as dpkg takes it, bounded: what a file holds is not trusted.
printf '%s\n' "$version" | grep -Eqx '[0-9][A-Za-z0-9.+~]{0,99}' || fail "'$version' is no version"

if [ "${1:-}" = --stamp ]; then
  dir=${2:?usage: version.sh [--stamp DIR]}
  [ -d "$dir" ] || fail "no directory $dir"
  printf '%s\n' "$version" >"$dir/.tarball-version"
  changelog=$dir/debian/changelog
  if [ -n "$stamp_date" ] && [ -f "$changelog" ] && [ "$(changelog_version "$changelog")" != "$version" ]; then
    {
      printf 'vimumngdaemon (%s) UNRELEASED; urgency=medium\n\n' "$version"
      printf '  * Snapshot of commit %s, after release %s.\n\n' "$commit" "$release"
      printf ' -- vimu developers <vimu-devel@lists.example.org>  %s\n\n' "$stamp_date"
      cat "$changelog"
    } >"$changelog.new"
    mv "$changelog.new" "$changelog"
  fi
elif [ $# -gt 0 ]; then
  fail "usage: version.sh [--stamp DIR]"
fi
printf '%s\n' "$version"
