// Anchors the support library so it links even before the fake world has sources.
namespace dp::test {
void support_anchor() {}
}  // namespace dp::test
