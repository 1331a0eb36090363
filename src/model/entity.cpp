/*
 * Makes a record's nested batch present but empty, with zero offset, limit and total, which a Box
 * keeps distinct from an absent batch; filling a Box needs the complete batch type.
 */
#include "model/model.h"

namespace launcher::model {

void Entity::InitAccessibles() { Accessibles = AccessibleBatch{}; }
void Entity::InitFiles() { Files = FileBatch{}; }
void Entity::InitLinks() { Links = LinkBatch{}; }
void Entity::InitProperties() { Properties = PropertyBatch{}; }
void Entity::InitLikables() { Likables = LikableBatch{}; }
void Entity::InitComments() { Comments = CommentBatch{}; }

void AppV2::InitReleases() { Releases = ReleaseV2Batch{}; }
void LauncherV2::InitReleases() { Releases = ReleaseV2Batch{}; }

}  // namespace launcher::model
