DROP TABLE IF EXISTS external_share;
