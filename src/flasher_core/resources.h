// Files shipped with the program (assets/, tools/), looked up under one resource root.
//
// The root is, in order:
//  1. the folder named by the environment variable TOVAN_RESOURCE_ROOT, when set (tests, support);
//  2. the folder holding the executable, when it has an "assets" folder (installed program: the
//     installer puts assets/ and tools/ beside the .exe);
//  3. the parent of the executable's folder, when it has an "assets" folder (bin/ layouts);
//  4. the source tree this build came from (running from a build tree).
#pragma once

#include <QString>

namespace flasher_core::resources {

QString resource_root();
// The root joined with a "/"-separated relative path; never checks that the file exists.
QString resource_path(const QString &relative);

} // namespace flasher_core::resources
