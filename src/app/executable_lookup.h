// Finding an installed application's executable in its folder: three fixed names, then a walk
// of the folder that tests each file's first bytes. Only the disk is asked.
#pragma once

#include <string>

#include "app/events.h"
#include "core/error.h"
#include "core/uuid.h"

namespace launcher::app {

// The absolute path of the program in `appDir`: "<id>.exe" (unless the id is nil),
// "<name>.exe" (unless the name is empty), "Voridored.exe", else the first program of a
// depth-first walk in byte-wise name order. A missing folder fails with the does-not-exist
// kind ("file does not exist"), which the installed check reads as "not installed"; a folder
// without a program with "failed to find app executable". Each step logs through `events`.
Result<std::string> FindAppExecutable(const Events& events, const std::string& appDir, const std::string& name,
                                      const Uuid& id);

}  // namespace launcher::app
