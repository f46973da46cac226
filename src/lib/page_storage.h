#pragma once

#include "lib/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// The page's storage in the data folder: one database.
inline constexpr char page_storage_file[] = "page-storage.sqlite";
// Where earlier versions kept one file per key; read once, then left as it is.
inline constexpr char legacy_storage_folder[] = "page-storage";

// Opens (creating if needed) the page's storage in `data_dir`, takes over the values of the older
// folder once, and proves that a commit can be made. Run before the page loads, so storage that
// cannot work stops the start with the reason. Another program's lock is no such reason: it is
// not waited for (the page's store opens the database once it goes), unless the older folder is
// still to be taken over. Gives the database's path.
result<std::string> prepare_page_storage(const std::string &data_dir);

// The key a file of the older folder held: "k-" and the key, each code unit outside
// [A-Za-z0-9_-] written as "%XXXX". Nothing for any other name (temporaries among them).
std::optional<std::u16string> legacy_key(std::string_view file_name);

} // namespace orvanta
