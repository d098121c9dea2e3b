// Item manager queries among 100,000 items: a lookup by display path (in
// another letter case, and as stored), by
// backing path, and the fetches other parts run by state and flag.

#include "drive/store/ZTItemManager.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace zt;
using objectstore::Predicate;

namespace {

// One category with 100 entries of 1,000 files each, committed.
struct Tree {
    // Declared before the manager, so that the manager is destroyed first and the folder is
    // removed after it.
    QTemporaryDir dir;
    std::unique_ptr<ZTItemManager> manager;

    // Builds the whole tree in one context. The names, paths and states set here are what the
    // benchmarks below look up, so a change to the counts or spellings must be made in both
    // places.
    Tree() {
        manager = ZTItemManager::initWithName(QStringLiteral("BENCH"), dir.path());
        auto cat = manager->categoryWithType(1);
        objectstore::Context* ctx = manager->submanagedObjectContext();
        for (int e = 0; e < 100; ++e) {
            auto entry = ItemDescriptor::descriptorWithItemDic(
                {{"name", QStringLiteral("entry-%1").arg(e)}, {"size", qint64(-1)}}, DescriptorTypeEntry);
            ZTItemPtr entryItem = manager->newSyncItemWithDescriptor1(entry, ctx);
            cat->addChildObject(entryItem);
            for (int f = 0; f < 1000; ++f) {
                auto file = ItemDescriptor::descriptorWithItemDic(
                    {{"name", QStringLiteral("File-%1.docx").arg(f)}, {"size", qint64(f + 1)}}, DescriptorTypeFile);
                ZTItemPtr item = manager->newSyncItemWithDescriptor1(file, ctx);
                // Unique per file, as the entry number is part of it: entry 73, file 321 gets
                // /cache/73-321, the path BM_ItemWithBackupPath asks for.
                item->setBackupPath(QStringLiteral("/cache/%1-%2").arg(e).arg(f));
                // One file in each entry is unsynchronized, which makes 100 in the whole tree.
                item->setSyncState(f == 500 ? SyncStateUnsynchronized : SyncStateRemote);
                entryItem->addChildObject(item);
            }
        }
        // The context is saved first, then the manager writes out what that save passed on.
        ctx->save();
        manager->saveChanges();
    }
};

// Built on the first call and shared by the benchmarks after that. They call it ahead of their
// timing loops, so the build is not measured, and they must leave the tree as it is.
Tree& tree() {
    static Tree t;
    return t;
}

void BM_ItemWithDisplayPath(benchmark::State& state) {
    ZTItemManager& m = *tree().manager;
    for (auto _ : state) {
        // Both the entry and the file differ in case from the stored entry-50/File-999.docx, so a
        // match needs a case-insensitive lookup. A miss ends the benchmark with an error instead
        // of timing a failed search.
        ZTItemPtr item = m.itemWithDisplayPath(QStringLiteral("/MyDocuments.localized/ENTRY-50/file-999.DOCX"));
        if (!item) state.SkipWithError("not found");
        benchmark::DoNotOptimize(item);
    }
}
BENCHMARK(BM_ItemWithDisplayPath)->Unit(benchmark::kMicrosecond);

// The common case: the path spelled as stored.
void BM_ItemWithDisplayPathExact(benchmark::State& state) {
    ZTItemManager& m = *tree().manager;
    for (auto _ : state) {
        ZTItemPtr item = m.itemWithDisplayPath(QStringLiteral("/MyDocuments.localized/entry-50/File-999.docx"));
        if (!item) state.SkipWithError("not found");
        benchmark::DoNotOptimize(item);
    }
}
BENCHMARK(BM_ItemWithDisplayPathExact)->Unit(benchmark::kMicrosecond);

void BM_TypeOfDirectory(benchmark::State& state) {
    ZTItemManager& m = *tree().manager;
    for (auto _ : state) {
        // Comparing the kind uses the result, and entry-99 is the last entry added.
        if (m.typeOfDirectoryDispalyPath(QStringLiteral("/MyDocuments.localized/entry-99")) != DirectoryKindSynced)
            state.SkipWithError("wrong kind");
    }
}
BENCHMARK(BM_TypeOfDirectory)->Unit(benchmark::kMicrosecond);

void BM_ItemWithBackupPath(benchmark::State& state) {
    ZTItemManager& m = *tree().manager;
    for (auto _ : state) {
        ZTItemPtr item = m.itemWithBackupPath(QStringLiteral("/cache/73-321"), m.submanagedObjectContext());
        if (!item) state.SkipWithError("not found");
        benchmark::DoNotOptimize(item);
    }
}
BENCHMARK(BM_ItemWithBackupPath)->Unit(benchmark::kMicrosecond);

void BM_FetchUnsynchronized(benchmark::State& state) {
    ZTItemManager& m = *tree().manager;
    for (auto _ : state) {
        auto found = m.itemsWithEntityName(QStringLiteral("ZTItem"),
                                           Predicate::equal(QStringLiteral("syncState"), qint64(SyncStateUnsynchronized)),
                                           true, m.submanagedObjectContext());
        // 100 entries with one unsynchronized file each; another count means that the fetch or the
        // tree has changed.
        if (found.size() != 100) state.SkipWithError("wrong count");
    }
}
BENCHMARK(BM_FetchUnsynchronized)->Unit(benchmark::kMicrosecond);

void BM_FetchHasConflict(benchmark::State& state) {
    ZTItemManager& m = *tree().manager;
    for (auto _ : state) {
        // The tree never sets hasConflict, so there is no expected count to check here, unlike in
        // the fetch by state.
        auto found = m.itemsWithEntityName(QStringLiteral("ZTItem"), Predicate::equal(QStringLiteral("hasConflict"), true),
                                           true, m.submanagedObjectContext());
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FetchHasConflict)->Unit(benchmark::kMicrosecond);

}  // namespace
