/*
 * Fills the demo user's document spaces with sample content. seedDemoTree first adds the kinds of
 * space the user lacks, then lists all of the user's spaces and gives each one without a
 * "Projects" folder the same small tree. Both steps look before they add, so a second call does
 * not duplicate anything.
 */
#include "tools/docserver/app/DemoTree.h"

#include "tools/docserver/DocState.h"

#include <QByteArray>
#include <QString>

namespace zt::docserver {

namespace {

constexpr qint64 kLargeFileBytes = 5 * 1024 * 1024;  // spans 80 blocks of 64 KiB

// Text lines that differ from block to block, so a misplaced block shows.
QByteArray largeContent(const QString& space) {
    QByteArray out;
    out.reserve(kLargeFileBytes);
    // The loop may overshoot, and truncate then cuts to the exact size. For "Shared" a line has 65
    // bytes, so 80660 lines give 5242900 bytes and the last line loses 20.
    for (int line = 0; out.size() < kLargeFileBytes; ++line)
        out += QStringLiteral("%1 line %2: the quick brown fox jumps over the lazy dog\n")
                   .arg(space)
                   .arg(line, 7, 10, QLatin1Char('0'))
                   .toUtf8();
    out.truncate(kLargeFileBytes);
    return out;
}

// A space's id serves as a parent just like a folder's, and each id returned by addFolder is the
// parent for the next level, as in Projects/2025/minutes.txt.
void addSampleTree(DocState& state, const QString& spaceId, const QString& spaceName) {
    const QString projects = state.addFolder(spaceId, QStringLiteral("Projects"));
    state.addFile(projects, QStringLiteral("readme.txt"),
                  QStringLiteral("Projects of %1.\n").arg(spaceName).toUtf8());
    const QString archive = state.addFolder(projects, QStringLiteral("2025"));
    state.addFile(archive, QStringLiteral("minutes.txt"), QByteArray("Minutes of the yearly meeting.\n"));
    const QString drafts = state.addFolder(spaceId, QStringLiteral("Drafts"));
    state.addFile(drafts, QStringLiteral("ideas.md"), QByteArray("# Ideas\n\n- more samples\n"));
    state.addFile(spaceId, QStringLiteral("welcome.txt"),
                  QStringLiteral("Welcome to %1 on the demo server.\n").arg(spaceName).toUtf8());
    state.addFile(spaceId, QStringLiteral("handbook.txt"), largeContent(spaceName));
}

}  // namespace

void seedDemoTree(DocState& state) {
    const User* alice = state.userByAccount(QStringLiteral("alice"));
    // Without the demo user there is nothing to fill, so the state stays unchanged.
    if (!alice) return;
    const QString aliceId = alice->id;
    for (int type : {4, 5}) {
        if (state.spacesOf(aliceId, type).isEmpty())
            state.addSpace(aliceId, type, type == 4 ? QStringLiteral("Shared") : QStringLiteral("Archive"));
    }
    // Listed only after the loop above, so that spaces just added get their tree too.
    for (const Entry* space : state.spacesOf(aliceId)) {
        // The ids first: adding items changes the model the list points into.
        const QString id = space->docid, name = space->name;
        if (!state.childNamed(id, QStringLiteral("Projects"))) addSampleTree(state, id, name);
    }
}

}  // namespace zt::docserver
