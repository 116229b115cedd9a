"""The main job: build sparse matrices from the shared collection and run them
through the library."""

import tovik

print(f"tovik {tovik.__version__}")
