// Every catalogue record with its JSON mapping and text forms, and the launcher's status block.
//
// Typical use:
//   auto wrapper = model::Decode<model::LauncherV2Wrapper>(body);  // Result<Wrapper<LauncherV2>>
//   if (!wrapper) ... wrapper.error().Message() says what did not fit and where
//   model::LauncherV2 launcher = std::move(wrapper->Payload);
//   nlohmann::json event = model::ToJson(launcher);                // or: nlohmann::json j = launcher;
//   fmt::format("installing app release: {}", release);            // release.String()
//
// Optional records are Box<T> (absent or one owned value, copied deeply), optional scalars
// std::optional, lists std::vector: a decoded response is a tree that owns everything in it.
#pragma once

#include "model/accessible.h"
#include "model/app.h"
#include "model/batch.h"
#include "model/box.h"
#include "model/comment.h"
#include "model/entity.h"
#include "model/file.h"
#include "model/format.h"
#include "model/json.h"
#include "model/launcher_record.h"
#include "model/likable.h"
#include "model/link.h"
#include "model/property.h"
#include "model/release.h"
#include "model/sdk.h"
#include "model/status.h"
#include "model/user.h"
#include "model/wrapper.h"
