#pragma once

#include "lib/kv_store.h"

#include <JavaScriptCore/JavaScript.h>

namespace orvanta::web_extension {

// Defines `__ORVANTA_STORAGE__` (getItem, setItem, removeItem) on the global object of `context`,
// backed by `store`, which must outlive every page of the process. Called for trusted frames only.
void define_storage(JSGlobalContextRef context, kv_store &store);

} // namespace orvanta::web_extension
