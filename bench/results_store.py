"""How many uploads the results service has stored in its data directory."""
import os
import sqlite3


def stored_uploads(data_dir):
    """Tests in DATA_DIR/results.sqlite; 0 while there is no store yet."""
    path = os.path.join(data_dir, "results.sqlite")
    if not os.path.exists(path):
        return 0
    try:
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5) as store:
            return store.execute("SELECT COUNT(*) FROM tests").fetchone()[0]
    except sqlite3.Error:
        return 0
