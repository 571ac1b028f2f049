#include "flasher_core/resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace flasher_core::resources {

namespace {
bool has_assets(const QString &dir)
{
    return !dir.isEmpty() && QFileInfo(QDir(dir).filePath(QStringLiteral("assets"))).isDir();
}
} // namespace

QString resource_root()
{
    const QString overridden = qEnvironmentVariable("TOVAN_RESOURCE_ROOT");
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    if (QCoreApplication::instance()) {
        const QString exe_dir = QCoreApplication::applicationDirPath();
        if (has_assets(exe_dir))
            return exe_dir;
        const QString parent = QDir::cleanPath(exe_dir + QStringLiteral("/.."));
        if (has_assets(parent))
            return parent;
    }
#ifdef TOVAN_SOURCE_ROOT
    // A development build running from its build tree.
    return QDir::cleanPath(QString::fromUtf8(TOVAN_SOURCE_ROOT));
#else
    return QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
#endif
}

QString resource_path(const QString &relative)
{
    return QDir(resource_root()).filePath(relative);
}

} // namespace flasher_core::resources
