"""grove: application logic compiled to native extension modules."""
