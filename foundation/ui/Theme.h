#pragma once
// Theme fonts: every window uses the family "Source Han Sans SC" when it is
// available. The font files in <resources>/fonts are registered with the
// application at start; when the family is missing, system-font requests get
// the plain system font and controls keep their fonts.

#include <QFont>
#include <QString>
#include <QStringList>

class QWidget;

class Theme {
public:
    static const QString kFontFamily;          // "Source Han Sans SC"
    static const QString kFontPostScriptName;  // "SourceHanSansSC-Normal", the face that must be present

    // Registers every *.otf, *.ttf and *.ttc file of <resources>/fonts with
    // the application; returns the families they added. Missing folder or
    // unreadable files: logged, nothing registered.
    static QStringList registerFonts();
    static QStringList registerFontsIn(const QString& folder);

    // True when the theme family (its "Normal" face) is available.
    static bool isFontInstalled();
    static bool isFamilyInstalled(const QString& family);

    // The regular system font of pointSize in the theme family, or the
    // regular system font when the family is missing. A bold request gets the
    // regular face too: both start from the regular system font.
    static QFont systemFont(qreal pointSize, bool bold = false);
    static QFont systemFont(qreal pointSize, bool bold, const QString& family);

    // The hook after a window's controls are built: gives root and every
    // text field, label and button below it the theme family at its current
    // size (regular face; the family and weight set before are not kept).
    // Does nothing while the family is missing.
    static void applyFonts(QWidget* root);
    static void applyFonts(QWidget* root, const QString& family);
};
