// Names of filesystem types by the type number that statfs(2) reports.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace inspect {

struct FsTypeRow {
  int64_t type;
  std::string_view name;
};

// The whole table, in name order: 91 rows, 88 names ("isofs" and "ufs" have
// several numbers). ext3 and ext4 report the ext2 number; overlay has no row.
std::span<const FsTypeRow> fsTypeTable();

// The name for an f_type value, or "" when the table has none.
std::string_view fsTypeName(int64_t type);

}  // namespace inspect
