#include "desktop/Fonts.h"

#include <QFont>
#include <QGuiApplication>
#include <QStringList>
#include <QWidget>

namespace {

void setPixelSize(QWidget *widget, int pixels)
{
    QFont font = widget->font();
    font.setPixelSize(pixels);
    widget->setFont(font);
}

} // namespace

void installFontSubstitutes()
{
#ifdef Q_OS_WIN
    // The very faces asked for. Windows lists them under their Japanese names only where Japanese is
    // the system language; elsewhere under the English ones, which Qt then does not match to the
    // Japanese. Without the supplemental Japanese fonts, the proportional faces every Windows has;
    // last the free faces, where installed (wine shows the host's), rather than a Latin serif face.
    QFont::insertSubstitutions(QStringLiteral(u"ＭＳ Ｐゴシック"),
                               {QStringLiteral("MS PGothic"), QStringLiteral("Yu Gothic UI"),
                                QStringLiteral("Meiryo UI"), QStringLiteral("IPAPGothic"),
                                QStringLiteral("Noto Sans CJK JP")});
    QFont::insertSubstitutions(QStringLiteral(u"ＭＳ Ｐ明朝"),
                               {QStringLiteral("MS PMincho"), QStringLiteral("Yu Mincho"),
                                QStringLiteral("IPAPMincho"), QStringLiteral("Noto Serif CJK JP")});
#else
    // Without these, fontconfig answers the sans name with a Latin face plus the fixed-pitch
    // IPAGothic, and the serif name loses its serifs altogether. Qt tries the requested family
    // before its substitutes, and skips names it already lists, so calling this again is harmless.
    QFont::insertSubstitutions(QStringLiteral(u"ＭＳ Ｐゴシック"),
                               {QStringLiteral("IPAPGothic"), QStringLiteral("Noto Sans CJK JP")});
    QFont::insertSubstitutions(QStringLiteral(u"ＭＳ Ｐ明朝"),
                               {QStringLiteral("IPAPMincho"), QStringLiteral("Noto Serif CJK JP")});
    // Japanese text in the desktop's own font (the menus, message boxes) falls back to the face the
    // windows already use, not to the one fontconfig ranks first for Japanese: here the fixed-pitch
    // IPAGothic, a second font file of 2 MB read in just to draw the menu. A desktop font with
    // Japanese letters of its own draws them itself, as before.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QFont::insertSubstitutions(QGuiApplication::font().family(),
                                   {QStringLiteral("IPAPGothic"), QStringLiteral("Noto Sans CJK JP")});
#endif
}

void setCharacterHeight(QWidget *form, int pixels)
{
    setPixelSize(form, pixels);
    // Children without a font of their own follow the form's; the others would keep the .ui's
    // point size. Widgets of other windows owned by this one (secondary windows) are theirs to set.
    const auto children = form->findChildren<QWidget *>();
    for (QWidget *child : children) {
        if (child->window() == form->window() && child->testAttribute(Qt::WA_SetFont))
            setPixelSize(child, pixels);
    }
}
