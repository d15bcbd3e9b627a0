"""Client library of the instrument data servers."""
