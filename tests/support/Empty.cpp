// Keeps the support library valid while a build has no fixture sources.
namespace testsupport { int emptyAnchor = 0; }
