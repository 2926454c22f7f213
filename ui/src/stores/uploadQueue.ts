// Moved to features/uploads; this path stays for importers not yet updated.
export * from '../features/uploads/uploadQueue';
