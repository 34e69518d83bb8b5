// The real program's app_documents_window_test window, driven as a user drives it (being written).
