DROP TABLE IF EXISTS store_claims;
DROP TABLE IF EXISTS write_guards;
