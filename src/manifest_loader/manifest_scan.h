// Reads the flat JSON manifest of a weight archive into tensor entries.
#pragma once

#include <string>
#include <unordered_map>

#include "manifest_loader/manifest_loader.h"

// Adds every entry object of the manifest text to `tensors`; a later entry of
// the same name replaces an earlier one. Throws what json_int_value throws.
void manifest_scan(const std::string& text,
                   std::unordered_map<std::string, ManifestData::TensorMeta>& tensors);
