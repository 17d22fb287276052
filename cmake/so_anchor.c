/* The shared library is made of the core archive; this unit only anchors the target. */
