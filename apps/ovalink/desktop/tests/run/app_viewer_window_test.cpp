// The real program's app_viewer_window_test window, driven as a user drives it (being written).
