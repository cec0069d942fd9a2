DROP TABLE IF EXISTS store_claims;
DROP TABLE IF EXISTS tree_versions;
