#include "flasher_core/resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "flasher_core/build_info.h"

namespace flasher_core::resources {

namespace {
bool has_assets(const QString &dir)
{
    return QFileInfo(QDir(dir).filePath(QStringLiteral("assets"))).isDir();
}
} // namespace

QString resource_root()
{
    const QString overridden = qEnvironmentVariable("TOVAN_RESOURCE_ROOT");
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    // Without an application object there is no executable folder to start from (some tools and tests).
    const QString exe_dir =
        QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    if (has_assets(exe_dir))
        return exe_dir;
    return QDir::cleanPath(exe_dir + u'/' + QString::fromUtf8(build_info::INSTALLED_RESOURCE_DIR));
}

QString resource_path(const QString &relative)
{
    return QDir(resource_root()).filePath(relative);
}

} // namespace flasher_core::resources
