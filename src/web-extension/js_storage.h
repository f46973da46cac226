#pragma once

#include "lib/kv_store.h"
#include "lib/sealing.h"

#include <JavaScriptCore/JavaScript.h>

#include <string>

namespace orvanta::web_extension {

// Defines `__ORVANTA_STORAGE__` (getItem, setItem, setItemPieces, removeItem, keys, writeFailure,
// refusedKeys) on the global object of `context`, backed by `store`, which must outlive every page
// of the process; with no store every call throws `failure` (which must live as long). With a
// `key` (which must live as long too) the entry holding the services' credentials is sealed as it
// is written and opened as it is read. Called for trusted frames only.
void define_storage(JSGlobalContextRef context, kv_store *store, const std::string &failure,
                    const sealing_key *key);

} // namespace orvanta::web_extension
