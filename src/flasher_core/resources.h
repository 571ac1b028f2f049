// Files shipped with the program (assets/, tools/), looked up under one resource root.
//
// The root is, in order:
//  1. the folder named by the environment variable TOVAN_RESOURCE_ROOT, when set (tests, support);
//  2. the folder holding the executable, when it has an "assets" folder (a program folder; the build
//     tree copies assets/ beside each program, so it runs as installed);
//  3. the install layout's folder (build_info::INSTALLED_RESOURCE_DIR from the executable's folder),
//     which is also the answer when nothing above has an "assets" folder.
// No path of the source tree is compiled in: a program runs the same wherever it was built.
#pragma once

#include <QString>

namespace flasher_core::resources {

QString resource_root();
// The root joined with a "/"-separated relative path; never checks that the file exists.
QString resource_path(const QString &relative);

} // namespace flasher_core::resources
