DROP TABLE IF EXISTS pending_removals;
