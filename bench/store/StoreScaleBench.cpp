// Item store work at two tree sizes, 10,000 and 100,000 items: each case runs
// twice per size, each time on a fresh store, and prints its better time and
// the ratio of the large case to the small one (the machine is shared). Work that grows with the tree (not faster)
// stays within ten times; the bar is 12.
//
// Cases, at N items:
//   removal   a listing of a folder of N children that no longer names N/10
//   merge     N/10 entries merged into categories holding N items
//   nfd       N/10 lookups by decomposed names in a folder of N children
//   expiry    the expiry sweep of N expired backing files
//   quit      the quit clean-up of N backing files
//
// Usage: bench_store_scale [small large [case-word]]   (defaults 10000 100000, all cases)

#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTItemManager.h"

#include <QCoreApplication>
#include <algorithm>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <map>

using namespace zt;

namespace {

constexpr double kRatioBar = 12.0;

// A store with its cache folders in a temp folder, torn down afterwards.
struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<ZTBackupManager> cache;
    std::unique_ptr<ZTItemManager> manager;

    Fixture() {
        cache = ZTBackupManager::managerWithPath(dir.filePath(QStringLiteral("cache/BENCH")));
        ZTItemManager::setBackingFolderMaker([c = cache](const QString& key) {
            return ZTBackupManager::renderDirectoryWithKey(key, c->persistentFolder());
        });
        manager = ZTItemManager::initWithName(QStringLiteral("BENCH"), dir.filePath(QStringLiteral("COREDATA")));
        ZTBackupFolder::setItemStore(&manager->itemStore());
    }
    ~Fixture() {
        ZTBackupFolder::setItemStore(nullptr);
        ZTItemManager::setBackingFolderMaker({});
    }
    objectstore::Context* ctx() { return manager->submanagedObjectContext(); }
    void commit() {
        ctx()->save();
        manager->saveChanges();
    }

    // A server folder below category 1 holding n files named by nameOf, each
    // with a backing file when withFiles.
    ZTItemPtr folderOf(qint64 n, const std::function<QString(qint64)>& nameOf, bool withFiles) {
        auto cat = manager->categoryWithType(1);
        auto entry = ItemDescriptor::descriptorWithItemDic(
            {{"name", QStringLiteral("entry")}, {"size", qint64(-1)}, {"docid", QStringLiteral("gns://E")}},
            DescriptorTypeEntry);
        ZTItemPtr folder = manager->newSyncItemWithDescriptor1(entry, ctx());
        cat->addChildObject(folder);
        const QString base = cache->persistentFolder()->path();
        for (qint64 i = 0; i < n; ++i) {
            auto d = ItemDescriptor::descriptorWithItemDic({{"name", nameOf(i)},
                                                            {"size", qint64(7)},
                                                            {"rev", QStringLiteral("r1")},
                                                            {"docid", QStringLiteral("gns://E/%1").arg(i)}},
                                                           DescriptorTypeFile);
            ZTItemPtr item = manager->newSyncItemWithDescriptor1(d, ctx());
            item->setSyncState(SyncStateLocal);
            folder->addChildObject(item);
            if (withFiles) {
                const QString path = base + QStringLiteral("/F%1").arg(i);
                QFile f(path);
                if (f.open(QIODevice::WriteOnly)) f.write("content");
                item->setBackupPath(path);
            }
        }
        commit();
        return folder;
    }
};

QString plainName(qint64 i) { return QStringLiteral("File-%1.docx").arg(i); }
// A composed "é" in every name, so that the decomposed spelling differs.
QString accentedName(qint64 i) { return QStringLiteral("R\u00e9sum\u00e9-%1.docx").arg(i); }

QList<ItemDescriptor> listingOf(qint64 n, qint64 skipEvery) {
    QList<ItemDescriptor> out;
    for (qint64 i = 0; i < n; ++i) {
        if (skipEvery && i % skipEvery == 0) continue;
        out << ItemDescriptor::descriptorWithItemDic({{"name", plainName(i)},
                                                      {"size", qint64(7)},
                                                      {"rev", QStringLiteral("r1")},
                                                      {"docid", QStringLiteral("gns://E/%1").arg(i)}},
                                                     DescriptorTypeFile);
    }
    return out;
}

using Case = std::function<double(qint64 n)>;  // seconds of the measured part

double seconds(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e9; }

double removalCase(qint64 n) {
    Fixture f;
    ZTItemPtr folder = f.folderOf(n, plainName, false);
    const auto listing = listingOf(n, 10);
    QElapsedTimer t;
    t.start();
    f.manager->updateSyncItem1(folder, listing);
    return seconds(t);
}

double mergeCase(qint64 n) {
    Fixture f;
    f.folderOf(n - n / 10, plainName, false);
    QList<ItemDescriptor> entries;
    for (qint64 i = 0; i < n / 10; ++i)
        entries << ItemDescriptor::descriptorWithItemDic({{"name", QStringLiteral("space-%1").arg(i)},
                                                          {"size", qint64(-1)},
                                                          {"doctype", qint64(1 + i % 3)},
                                                          {"docid", QStringLiteral("gns://S%1").arg(i)}},
                                                         DescriptorTypeEntry);
    QElapsedTimer t;
    t.start();
    f.manager->updateCategoryWithEntryDescriptors(entries);
    return seconds(t);
}

double nfdCase(qint64 n) {
    Fixture f;
    f.folderOf(n, accentedName, false);
    const QString prefix = f.manager->categoryWithType(1)->displayPath() + QStringLiteral("/entry/");
    QStringList paths;
    for (qint64 i = 0; i < n / 10; ++i)
        paths << (prefix + accentedName(i * 10)).normalized(QString::NormalizationForm_D);
    QElapsedTimer t;
    t.start();
    for (const QString& p : paths)
        if (!f.manager->itemWithDisplayPath(p)) std::fprintf(stderr, "nfd: %s not found\n", qPrintable(p));
    return seconds(t);
}

double sweepCase(qint64 n, bool quit) {
    Fixture f;
    f.folderOf(n, plainName, true);
    const ZTBackupFolderPtr folder = f.cache->persistentFolder();
    const qint64 later = QDateTime::currentSecsSinceEpoch() + 40 * 24 * 3600;
    folder->setClock([later] { return later; });
    QElapsedTimer t;
    t.start();
    if (quit) {
        folder->clearNotSyncAndNotLockedFileCache();
    } else {
        // The duration setter runs the sweep, as the hourly timer does.
        folder->setCacheExpireDuration(2592000);
    }
    const double s = seconds(t);
    const qint64 left = QDir(folder->path()).entryList(QDir::Files).size();
    if (left != 0) std::fprintf(stderr, "%s: %lld backing files left\n", quit ? "quit" : "expiry", (long long)left);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 small = 10000, large = 100000;
    const QString only = argc >= 4 ? QString::fromLocal8Bit(argv[3]) : QString();
    if (argc >= 3) {
        small = QByteArray(argv[1]).toLongLong();
        large = QByteArray(argv[2]).toLongLong();
    }
    const std::vector<std::pair<const char*, Case>> cases = {
        {"removal of N/10 vanished entries", removalCase},
        {"entry merge of N/10 entries", mergeCase},
        {"N/10 decomposed-name lookups", nfdCase},
        {"expiry sweep of N files", [](qint64 n) { return sweepCase(n, false); }},
        {"quit clean-up of N files", [](qint64 n) { return sweepCase(n, true); }},
    };
    std::printf("%-36s %12s %12s %8s\n", "case", qPrintable(QString::number(small)),
                qPrintable(QString::number(large)), "ratio");
    bool within = true;
    for (const auto& [name, run] : cases) {
        if (!only.isEmpty() && !QString::fromLatin1(name).contains(only)) continue;
        const double a = std::min(run(small), run(small));
        const double b = std::min(run(large), run(large));
        const double ratio = a > 0 ? b / a : 0;
        within = within && ratio <= kRatioBar;
        std::printf("%-36s %10.3f s %10.3f s %8.1f%s\n", name, a, b, ratio, ratio <= kRatioBar ? "" : "  over the bar");
        std::fflush(stdout);
    }
    return within ? 0 : 1;
}
