/*
 * Loads the font files shipped in the bundle into Qt's font database and puts the theme family on
 * text widgets. Nothing is remembered here: each call asks the font database again, so
 * registerFonts() has to run before applyFonts() or systemFont() can find a bundled family. Until
 * the family is found, systemFont() returns the desktop's general font and applyFonts() leaves the
 * widgets as they are.
 */
#include "foundation/ui/Theme.h"

#include "platform/bundle/Bundle.h"
#include "platform/log/Log.h"

#include <QAbstractButton>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

const QString Theme::kFontFamily = QStringLiteral("Source Han Sans SC");
const QString Theme::kFontPostScriptName = QStringLiteral("SourceHanSansSC-Normal");

QStringList Theme::registerFonts() {
    return registerFontsIn(zt::bundle::resourcesDirectory() + QStringLiteral("/fonts"));
}

QStringList Theme::registerFontsIn(const QString& folder) {
    QStringList families;
    const QDir dir(folder);
    if (!dir.exists()) {
        zt::log::line(QStringLiteral("theme: no font folder at %1").arg(folder));
        return families;
    }
    // Sorting by name keeps the order of registration, and so of the returned families, the same
    // on each run.
    const QStringList files = dir.entryList({QStringLiteral("*.otf"), QStringLiteral("*.ttf"), QStringLiteral("*.ttc")},
                                            QDir::Files | QDir::Readable, QDir::Name);
    for (const QString& name : files) {
        const QString path = dir.filePath(name);
        const int id = QFontDatabase::addApplicationFont(path);
        // Qt answers -1 for a file it cannot load; that file is logged and skipped, and the rest
        // still register.
        if (id < 0) {
            zt::log::line(QStringLiteral("theme: cannot register font %1").arg(path));
            continue;
        }
        for (const QString& family : QFontDatabase::applicationFontFamilies(id)) {
            // Several weights of one family come in separate files, so the name is listed just
            // once.
            if (!families.contains(family)) families.append(family);
        }
    }
    return families;
}

bool Theme::isFamilyInstalled(const QString& family) {
    return QFontDatabase::families().contains(family, Qt::CaseInsensitive);
}

bool Theme::isFontInstalled() {
    // Font configurations name the "Normal" face either as a style of the
    // family or as a family of its own.
    if (isFamilyInstalled(kFontFamily + QStringLiteral(" Normal"))) return true;
    return isFamilyInstalled(kFontFamily) &&
           QFontDatabase::styles(kFontFamily).contains(QStringLiteral("Normal"), Qt::CaseInsensitive);
}

QFont Theme::systemFont(qreal pointSize, bool bold) {
    return systemFont(pointSize, bold, isFontInstalled() ? kFontFamily : QString());
}

// The weight is forced to regular whatever the caller or the desktop font says. A size of zero or
// less keeps the desktop's size.
QFont Theme::systemFont(qreal pointSize, bool /*bold*/, const QString& family) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setBold(false);
    if (pointSize > 0) font.setPointSizeF(pointSize);
    if (!family.isEmpty() && isFamilyInstalled(family)) font.setFamilies({family});
    return font;
}

void Theme::applyFonts(QWidget* root) {
    if (!isFontInstalled()) return;
    applyFonts(root, kFontFamily);
}

void Theme::applyFonts(QWidget* root, const QString& family) {
    if (!root || family.isEmpty() || !isFamilyInstalled(family)) return;
    auto apply = [&family](QWidget* w) {
        if (!qobject_cast<QLineEdit*>(w) && !qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w)) return;
        const QFont current = w->font();
        QFont font = systemFont(current.pointSizeF(), false, family);
        // A font sized in pixels reports -1 points, which systemFont() skips; a 14-pixel label
        // would then get the desktop's size unless its 14 pixels were set again here.
        if (current.pointSizeF() <= 0 && current.pixelSize() > 0) font.setPixelSize(current.pixelSize());
        w->setFont(font);
    };
    // findChildren() searches all levels below root but leaves out root itself. Widgets added
    // later need another call.
    apply(root);
    for (QWidget* w : root->findChildren<QWidget*>()) apply(w);
}
