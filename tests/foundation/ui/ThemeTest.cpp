/*
 * Checks how the theme registers font files, picks its system font and applies a family to the
 * widgets of a form. The outcome depends on the fonts of the machine, so tests skip themselves
 * when the font they need is absent, or when the theme's own family is installed and the fallback
 * can't be seen.
 */
#include "foundation/ui/Theme.h"

#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// The font family in this file is DejaVu Serif, the name the registration test expects back;
// change both together.
const QString kSystemFontFile = QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf");

// A family other than the theme's that is available here, to stand in for it.
QString standInFamily() {
    // Empty when the family is absent, which callers take as the signal to skip.
    return QFontDatabase::families().contains(QStringLiteral("DejaVu Serif")) ? QStringLiteral("DejaVu Serif")
                                                                               : QString();
}

TEST(ThemeTest, RegistersFontFilesOfAFolderAndSkipsBadOnes) {
    if (!QFile::exists(kSystemFontFile)) GTEST_SKIP() << "no font file to register";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QFile::copy(kSystemFontFile, dir.filePath(QStringLiteral("Serif.ttf"))));
    // Has a font's extension but not its content, so it gets past a check of the name and must
    // fail on loading. The expected list then holds one family, not two.
    QFile bad(dir.filePath(QStringLiteral("Broken.otf")));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a font");
    bad.close();

    EXPECT_EQ(Theme::registerFontsIn(dir.path()), QStringList{QStringLiteral("DejaVu Serif")});
    // A folder that doesn't exist gives an empty list, not an error.
    EXPECT_TRUE(Theme::registerFontsIn(dir.filePath(QStringLiteral("missing"))).isEmpty());
}

TEST(ThemeTest, SystemFontFallsBackWhileTheThemeFamilyIsMissing) {
    if (Theme::isFontInstalled()) GTEST_SKIP() << "the theme family is installed here";
    const QFont system = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // Asking for bold makes no difference: both rounds expect the system family at 15 points, not
    // bold.
    for (bool bold : {false, true}) {
        const QFont font = Theme::systemFont(15, bold);
        EXPECT_EQ(font.pointSizeF(), 15);
        EXPECT_FALSE(font.bold());
        EXPECT_EQ(font.family(), system.family());
    }
}

TEST(ThemeTest, SystemFontInAnInstalledFamilyIsRegularEvenWhenBoldIsAsked) {
    const QString family = standInFamily();
    if (family.isEmpty()) GTEST_SKIP() << "no stand-in family";
    const QFont font = Theme::systemFont(11, true, family);
    EXPECT_EQ(font.family(), family);
    EXPECT_FALSE(font.bold());
    EXPECT_EQ(font.pointSizeF(), 11);
}

// A parent with one widget of each kind the tests look at. The field is 18 points and bold, the
// label 9 points, so a changed size or weight shows up. root is declared first because the others
// are built with it as parent, and it deletes them.
struct Form {
    QWidget root;
    QLineEdit* field = new QLineEdit(&root);
    QLabel* label = new QLabel(QStringLiteral("名称"), &root);
    QPushButton* button = new QPushButton(QStringLiteral("确定"), &root);
    QTextEdit* other = new QTextEdit(&root);
    Form() {
        QFont big = field->font();
        big.setPointSize(18);
        big.setBold(true);
        field->setFont(big);
        QFont small = label->font();
        small.setPointSize(9);
        label->setFont(small);
    }
};

TEST(ThemeTest, ApplyFontsGivesFieldsLabelsAndButtonsTheFamilyAtTheirSize) {
    const QString family = standInFamily();
    if (family.isEmpty()) GTEST_SKIP() << "no stand-in family";
    Form form;
    // The text edit is of a kind applyFonts leaves alone; its whole font is compared afterwards,
    // not just the family.
    const QFont otherBefore = form.other->font();
    Theme::applyFonts(&form.root, family);
    EXPECT_EQ(form.field->font().family(), family);
    EXPECT_EQ(form.field->font().pointSize(), 18);
    EXPECT_FALSE(form.field->font().bold());  // the weight set before is not kept
    EXPECT_EQ(form.label->font().family(), family);
    EXPECT_EQ(form.label->font().pointSize(), 9);
    EXPECT_EQ(form.button->font().family(), family);
    EXPECT_EQ(form.other->font(), otherBefore);
}

TEST(ThemeTest, ApplyFontsKeepsFontsWhileTheFamilyIsMissing) {
    if (Theme::isFontInstalled()) GTEST_SKIP() << "the theme family is installed here";
    Form form;
    const QFont before = form.field->font();
    Theme::applyFonts(&form.root);
    EXPECT_EQ(form.field->font(), before);
    // Neither an unknown family nor a null root may change a font or crash.
    Theme::applyFonts(&form.root, QStringLiteral("No Such Family 1234"));
    Theme::applyFonts(nullptr);
    EXPECT_EQ(form.field->font(), before);
}

}  // namespace
