"""Helpers shared by the integration tests, the real-kernel rig and the
benchmark: the exporter process, its exposition, tc's and the kernel's own
readings of traffic control, and the test topology."""
