// Item store at scale: one save (thread context -> main -> file) of 10,000
// new items, and listing one folder's children among 100,000 items.

#include "drive/store/ZTItemStore.h"
#include "drive/store/ZTRoot.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace zt;
using objectstore::FetchRequest;
using objectstore::Predicate;

namespace {

// Each iteration fills a new store in a new folder, so a save never meets items left by an earlier
// one.
void BM_SaveTenThousandNewItems(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        auto store = std::make_unique<ZTItemStore>(QStringLiteral("BENCH"), dir.path());
        objectstore::Context* main = store->managedObjectContext();
        // The parent is an item too, so the save writes 10,001 objects.
        auto folder = std::dynamic_pointer_cast<ZTItem>(main->insertObject(QStringLiteral("ZTItem")));
        folder->setName(QStringLiteral("folder"));
        for (int i = 0; i < 10000; ++i) {
            auto item = std::dynamic_pointer_cast<ZTItem>(main->insertObject(QStringLiteral("ZTItem")));
            item->setName(QStringLiteral("file-%1.docx").arg(i));
            item->setItemFlag(QStringLiteral("syncFile"), false, false);
            item->setSize(i);
            item->setBackupPath(QStringLiteral("/cache/%1").arg(i));
            item->setParent(folder);
        }
        // Inserting and filling the items stays outside the timing, which resumes just before the
        // two saves.
        state.ResumeTiming();
        // Must come before saveChanges, which writes to the file what the context has saved.
        main->save();
        store->saveChanges();
    }
    // Yields a rate of items per second; the parent folder is not counted.
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_SaveTenThousandNewItems)->Unit(benchmark::kMillisecond);

void BM_ChildrenOfOneFolderAmongHundredThousand(benchmark::State& state) {
    QTemporaryDir dir;
    ZTItemStore store(QStringLiteral("BENCH"), dir.path());
    objectstore::Context* main = store.managedObjectContext();
    // 1,000 folders of 100 items each.
    std::vector<ZTItemPtr> folders;
    // The folder counts as one of its 100 items: 1,000 x (1 + 99) = 100,000, which is why the
    // check below expects 99 children.
    for (int f = 0; f < 1000; ++f) {
        auto folder = std::dynamic_pointer_cast<ZTItem>(main->insertObject(QStringLiteral("ZTItem")));
        folder->setName(QStringLiteral("folder-%1").arg(f));
        folder->setIsDir(true);
        folders.push_back(folder);
        for (int i = 0; i < 99; ++i) {
            auto item = std::dynamic_pointer_cast<ZTItem>(main->insertObject(QStringLiteral("ZTItem")));
            item->setName(QStringLiteral("file-%1").arg(i));
            item->setParent(folder);
        }
    }
    main->save();
    store.saveChanges();
    // A folder from the middle of the insertion order, with as many children as the others.
    const ZTItemPtr target = folders[500];
    for (auto _ : state) {
        QList<ZTItemPtr> children = target->child();
        benchmark::DoNotOptimize(children);
        if (children.size() != 99) state.SkipWithError("wrong child count");
    }
}
BENCHMARK(BM_ChildrenOfOneFolderAmongHundredThousand)->Unit(benchmark::kMicrosecond);

}  // namespace

// A main of its own, so that the Qt application object exists while the benchmarks run. Initialize
// takes the benchmark library's own flags out of argv.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
