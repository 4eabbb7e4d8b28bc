// Placeholder so the support library has a source until its fixtures land.
