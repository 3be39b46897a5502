// Names of the benchmark's users. The user-info hash takes the first two
// and the last two bytes of a name, so the index's base-26 digits go
// there: the users spread over the buckets as real login names do, instead
// of piling into the few buckets that a counter at the end would reach.
#pragma once

#include <string>

// Name of user index (0 or more): "aauaa", "bauaa", ...
inline std::string bench_user_name(long index) {
  std::string name(5, 'u');
  long rest = index;
  const int positions[] = {0, 1, 3, 4};
  for (int p : positions) {
    name[p] = static_cast<char>('a' + rest % 26);
    rest /= 26;
  }
  // Past 26^4 users the middle carries the rest, keeping names unique.
  if (rest > 0) name.insert(2, std::to_string(rest));
  return name;
}
